// The executable: everything lives in the library.
int main() { return 0; }
