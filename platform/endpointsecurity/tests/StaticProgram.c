/* A program the kernel starts with no loader: statically linked, and done at once. */
int main(void) { return 0; }
