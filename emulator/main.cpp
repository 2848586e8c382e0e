// corvek-emulate: work in progress.
int main() { return 0; }
