// KvnUnInitialize, apart from the other entry points so that the tests can
// also build a runtime that lacks it.
extern "C" void KvnUnInitialize() {}
