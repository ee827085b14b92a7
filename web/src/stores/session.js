// The session state the guard and the pages share. (Being written.)
export {}
