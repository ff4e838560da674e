// What a process of the system does once at its start so that every file it
// or any child of it creates is private to the user, whatever mode the
// creating code asks for and whatever the user's own defaults.
#pragma once

namespace brackwen::ipc {

// Files and directories created from now on by this process, and by every
// child it starts afterwards (the harness, Git, the update installer), get no
// group or other bits. Call it first in main, before any thread or child
// exists: the setting is shared by the whole process and inherited by
// children, so a thread creating a file while it changes could be left with
// the user's wider default.
void make_new_files_private() noexcept;

}  // namespace brackwen::ipc
