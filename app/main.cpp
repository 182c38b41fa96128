// Placeholder until the process entry is built.
int main() { return 0; }
