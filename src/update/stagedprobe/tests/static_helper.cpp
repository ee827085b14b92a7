// A statically linked program: ldd has nothing to resolve for it.
int main() { return 0; }
