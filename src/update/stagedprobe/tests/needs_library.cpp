// A program that needs the test library: ldd reports it "not found"
// wherever the library is not beside it in the search path.
extern "C" int stagedprobe_needed_value();

int main() { return stagedprobe_needed_value() == 7 ? 0 : 1; }
