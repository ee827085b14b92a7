// The page table. (Being written.)
export const routes = []
