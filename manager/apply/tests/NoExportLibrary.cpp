// A library without the refresh export.
extern "C" __attribute__((visibility("default"))) int SomethingElse() {
  return 0;
}
