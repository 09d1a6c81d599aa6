// The accounts table's statements: the current mark moves as a whole, lookups find the first record
// or none, status and removal touch only the record they name.
#include "core/db/accounts_queries.h"
#include "tests/core/db/test_home.h"

using namespace dbtest;
using namespace ferry::database;

TEST_F(TempHome, AccountQueriesFindMarkSetAndRemoveTheNamedRecords) {
  openFresh();
  Db& db = *handle();
  for (const char* ns : {"a", "b"}) {
    Account rec;
    rec.Namespace = ns;
    ASSERT_FALSE(insertRecord(db, rec));
  }
  int64_t n = -1;
  ASSERT_FALSE(countAccountRecords(db, n));
  EXPECT_EQ(n, 2);

  ASSERT_FALSE(markCurrentAccount(db, "a"));
  ASSERT_FALSE(markCurrentAccount(db, "b"));
  std::optional<Account> a, b, none;
  ASSERT_FALSE(findAccountRecord(db, "a", a));
  ASSERT_FALSE(findAccountRecord(db, "b", b));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->IsCurrent);
  EXPECT_TRUE(b->IsCurrent);
  ASSERT_FALSE(findAccountRecord(db, "missing", none));
  EXPECT_FALSE(none);

  ASSERT_FALSE(setAccountStatusById(db, a->ID, "checking"));
  ASSERT_FALSE(setAccountStatusByNamespace(db, "b", "inactive"));
  ASSERT_FALSE(findAccountRecordById(db, a->ID, a));
  ASSERT_FALSE(findAccountRecord(db, "b", b));
  EXPECT_EQ(a->Status, "checking");
  EXPECT_EQ(b->Status, "inactive");

  ASSERT_FALSE(deleteAccountRecords(db, "a"));
  ASSERT_FALSE(findAccountRecordById(db, a->ID, none));
  EXPECT_FALSE(none);
  ASSERT_FALSE(countAccountRecords(db, n));
  EXPECT_EQ(n, 1);
}
