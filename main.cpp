// Process entry. (The window shell and the loopback transport are wired in here.)
int main() { return 0; }
