int helper(int value) { return value * 2; }

int main(void) { return helper(21) - 42; }
