// The translation unit that carries the test programs' precompiled header
// (see cmake/Precompiled.cmake); it is never run.
int main() { return 0; }
