#pragma once
// Cases whose fault is a refused permission or a process limit, which root is exempt from: the
// case runs in a child process that, under root, takes a user id of its own (one that owns no
// processes and no files but the case's). Under another user the child stays that user, who is
// bound by permissions already.

#include <functional>
#include <string>
#include <sys/types.h>

namespace test {

// The user id that drop_root_privileges() takes, for giving the case's files to it beforehand:
// one made from this test process's id, so that tests running at the same time do not share it.
uid_t unprivileged_uid();

// In a forked child: under root, becomes unprivileged_uid() (group too, no other groups); ends
// the child when that fails. Under another user, nothing.
void drop_root_privileges();

// Runs `work` in a child that has dropped root's privileges and returns what it returned.
std::string run_unprivileged(const std::function<std::string()>& work);

}  // namespace test
