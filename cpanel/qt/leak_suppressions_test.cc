// Under the leak checker: the system's font and bus libraries keep a few
// allocations to the end of the process, which are none of this program's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
