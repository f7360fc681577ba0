// bench-bare-glib: a program that links GLib alone and asks it for the
// user's runtime folder (where the desktop's instance socket lies), then
// ends: the reference of a second start's hand-over, which loads no GTK.

#include <glib.h>

int main() { return g_get_user_runtime_dir() == nullptr ? 1 : 0; }
