// The translation unit that carries the library headers' precompiled
// header (see cmake/Precompiled.cmake); it defines nothing.
