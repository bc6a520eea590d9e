// The C runtime's start-up alone: a program that does nothing, linked as
// greet is, costs only that.
int main() {}
