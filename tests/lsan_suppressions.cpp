// Leaks the leak checker is told to pass over in every test program.
//
// OpenSSL keeps a random generator per thread that used it and frees it when
// the thread ends; a pool thread still ending while the program exits leaves
// it behind. The fast stack walk the tests run with stops inside libcrypto
// (built without frame pointers), so the generator's own functions cannot be
// named here: allocations made inside libcrypto are passed over as a whole.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:RAND_get0_private\n"
         "leak:libcrypto.so\n";
}
