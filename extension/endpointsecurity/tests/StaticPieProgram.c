/* A program the kernel starts with no loader although it is position independent: it relocates
 * itself, and offers nothing to other objects. */
int main(void) { return 0; }
