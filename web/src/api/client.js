// The API client of the runtime's own origin. (Being written.)
export {}
