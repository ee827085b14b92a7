// The guard's decisions. (Being written.)
export {}
