// A library that only the test program below needs.
extern "C" int stagedprobe_needed_value() { return 7; }
