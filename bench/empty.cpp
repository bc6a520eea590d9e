// The floor: a program that does nothing costs only the C runtime's start-up.
int main() {}
