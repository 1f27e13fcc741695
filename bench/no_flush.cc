// The update without its flushes, for bench/run.sh's durability row: loaded
// with LD_PRELOAD, fsync, fdatasync and syncfs return at once, so the same
// build runs as the updater ran before it flushed anything.
extern "C" {
int fsync(int) { return 0; }
int fdatasync(int) { return 0; }
int syncfs(int) { return 0; }
}
