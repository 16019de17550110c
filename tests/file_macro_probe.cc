// Compiled by test_compiler_cache.py: the object keeps what __FILE__ read.
extern const char kFileMacro[];
const char kFileMacro[] = "__FILE__=" __FILE__ "#";
