// Placeholder entry until the option loop lands.
int main() { return 0; }
