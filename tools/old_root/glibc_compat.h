/* Force-included into every source of the distributed wheels (tools/build_dist.sh).
   The C library of the build root gives log and log2 a symbol version of its
   own (GLIBC_2.29) for a faster entry without the old error-handling
   wrapper; the wrapper only sets errno for arguments outside the domain and
   returns the same values. Binding the references to the first version lets
   the modules load on C libraries older than 2.29. */
#if defined(__x86_64__) && defined(__linux__)
__asm__(".symver log,log@GLIBC_2.2.5");
__asm__(".symver log2,log2@GLIBC_2.2.5");
__asm__(".symver exp,exp@GLIBC_2.2.5");
__asm__(".symver exp2,exp2@GLIBC_2.2.5");
__asm__(".symver pow,pow@GLIBC_2.2.5");
#endif
