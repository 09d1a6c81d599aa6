// A database that cannot be used, as the start-up found it (registered as the start-up step 21 and
// the operation GetStartupProblem) or the whole-file check after it (step 115): said on standard
// error and to the page, and no download runs meanwhile.
#pragma once

namespace ferry {

// Step 21: one line on standard error naming the file and what is wrong, when InitDB found it so.
void reportDatabaseProblem();

// The check of the whole database file (database::checkWholeDatabase), which step 115 runs on a
// thread of its own 3 s after the window is shown. Damage it finds is said on standard error and
// sent to the page as the event "database:problem" {problem: the message key text that
// GetStartupProblem gives from then on}.
void checkWholeDatabaseNow();

// One look of the watch of the database file's place (database::watchDatabaseFile), which step 22
// runs on a thread of its own after each change at the files' paths (and every second while a move
// could not be undone): a move it finds is said on standard error and sent to the page as
// "database:problem" {problem}.
void watchDatabaseFileNow();

}  // namespace ferry
