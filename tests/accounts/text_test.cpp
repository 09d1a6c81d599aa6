// Text functions of sign-in and account detection.
#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "tdl/login.h"
#include "tdl/pty_session.h"

using namespace ferry;

// A namespace passes only as one plain path element: not empty, not "." or "..", no slash,
// backslash, NUL, newline or DEL, no leading "-", and at most 64 characters (64 x's pass, 65
// fail).
TEST(Namespace, OnlyOnePlainPathElementPasses) {
  struct Case {
    std::string ns;
    bool ok;
  } cases[] = {
      {"alice", true}, {"temp_detect_1700000000", true},
      {"a.b-c", true}, {std::string(64, 'x'), true},
      {"", false},     {".", false},
      {"..", false},   {"a/b", false},
      {"a\\b", false}, {std::string("a\0b", 3), false},
      {"a\nb", false}, {"a\x7f", false},
      {"-n", false},   {std::string(65, 'x'), false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tdl::isPlainNamespace(c.ns), c.ok) << c.ns;
}

// The success phrase matches in any letter case and through ANSI colour codes. The id and username
// may sit on later lines, with spaces, commas and an "@" stripped. The bare phrase with no ID
// gives found false and empty fields.
TEST(LoginSuccessLine, IdAndUsernameFromTheSameLine) {
  struct Case {
    std::string text;
    bool found;
    std::string id, user;
  } cases[] = {
      {"LOGIN SUCCESSFULLY! ID: 123456789, Username: @alice\n", true, "123456789", "alice"},
      {"Login successfully! ID: 7012345601, Username: alice", true, "7012345601", "alice"},
      {"\x1b[32mLogin successfully!\x1b[0m\nID:\n 42 ,\nUsername: bob_ferry  \r\nmore", true, "42", "bob_ferry"},
      // An empty user name never takes the next line.
      {"login successfullyID:5,Username:\nnext line", true, "5", ""},
      {"login successfully! ID: 5, Username: \t\nnext", true, "5", ""},
      {"Login successfully", false, "", ""},
      {"   \n\t", false, "", ""},
  };
  for (const auto& c : cases) {
    // The third case traces "ID:\n 42 ,\nUsername: bob_ferry  \r\nmore" to id 42 and user
    // bob_ferry; the trailing spaces, CR and following line are not taken.
    auto r = tdl::parseLoginSuccessFromText(c.text);
    EXPECT_EQ(r.found, c.found) << c.text;
    EXPECT_EQ(r.userId, c.id) << c.text;
    EXPECT_EQ(r.username, c.user) << c.text;
  }
}

TEST(CodeSent, PhrasesAndBlankOutput) {
  // Blank output counts as a sent code, as do the phrases in any case and inside ANSI styling; an
  // RPC error line does not.
  for (const char* yes : {"", "  \n\t", "CODE SENT", "Sending code to +1 555...",
                          "\x1b[1mVerification code sent\x1b[0m", "Code sent. Run with --code to finish the login"})
    EXPECT_TRUE(tdl::codeSentPhrase(yes)) << yes;
  EXPECT_FALSE(tdl::codeSentPhrase("Error: rpc error code 400: PHONE_NUMBER_INVALID"));
}

TEST(ChatList, RowsBecomeChatsInOrder) {
  std::vector<tdl::ChatListItem> chats;
  // Rows keep their order; the expected types show how each row's type comes out, and a missing
  // participants field gives MembersCount 0.
  ASSERT_FALSE(tdl::parseChatList(
      R"([{"id":"1","name":"News CHANNEL","type":"group"},{"id":"2","name":"Dock","type":"supergroup","participants":7},
          {"id":"3","name":"Bot","type":"bot"},{"id":"4","name":"X","type":""},{"id":"5","name":"Me","type":"user","username":"me"},
          {"id":"6","name":"Rel","type":"channel"}])",
      &chats));
  std::vector<std::string> types;
  for (auto& c : chats) types.push_back(c.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"channel", "group", "group", "group", "user", "channel"}));
  EXPECT_EQ(chats[1].MembersCount, 7);
  EXPECT_EQ(chats[0].MembersCount, 0);
  EXPECT_EQ(chats[4].ChatID, "5");

  // An empty array is no error and leaves the vector empty, so the earlier rows are not kept.
  EXPECT_FALSE(tdl::parseChatList("[]", &chats));
  EXPECT_TRUE(chats.empty());
  // True means an error: text that is not JSON, a JSON object instead of an array, or a row whose
  // id is a number.
  EXPECT_TRUE(tdl::parseChatList("not json", &chats));
  EXPECT_TRUE(tdl::parseChatList("{\"id\":1}", &chats));
  EXPECT_TRUE(tdl::parseChatList("[{\"id\":1}]", &chats));  // id is a text
}

TEST(ChatList, ErrorReportsOfASuccessfulRun) {
  // Only an "Error:" line outside the JSON, or empty output, counts as a report. "Error:" inside a
  // chat name and a "note:" line before the array do not.
  EXPECT_FALSE(tdl::chatListReportsError("[]\n"));
  EXPECT_FALSE(tdl::chatListReportsError(R"([{"id":"1","name":"Error: not a report","type":"group"}])"));
  EXPECT_FALSE(tdl::chatListReportsError("note: cached\n[{\"id\":\"1\",\"name\":\"a\"}]\n"));
  EXPECT_TRUE(tdl::chatListReportsError("Error: rpc error code 401: AUTH_KEY_UNREGISTERED\n"));
  EXPECT_TRUE(tdl::chatListReportsError("[]\nError: flood wait\n"));
  EXPECT_TRUE(tdl::chatListReportsError(""));
}

TEST(Secrets, RemovedFromOutputAndFoundInArguments) {
  // Each occurrence becomes ***. Blank entries (" " and "") are ignored, so spaces are not
  // replaced.
  EXPECT_EQ(tdl::redactSecrets("pw harbor-2fa and harbor-2fa; code 12345", {"harbor-2fa", "12345", " ", ""}),
            "pw *** and ***; code ***");
  // With the third argument true, the 12345 inside 7012345601 stays and only the separate 12345 is
  // replaced.
  EXPECT_EQ(tdl::redactSecrets("ID: 7012345601, code 12345.", {"12345"}, true), "ID: 7012345601, code ***.");
  // Only the values after -p, --password and --code are taken; the value after -n is not.
  EXPECT_EQ(tdl::secretsOfArgs({"login", "-n", "a", "-p", "pc", "--password", "pw", "--code", "1", "--debug"}),
            (std::vector<std::string>{"pc", "pw", "1"}));
}

TEST(InteractiveLines, BreaksAndPasswordPrompt) {
  tdl::InteractiveLineSplitter s;
  // CR, LF and CR LF each end one line, and text without a break waits for the next feed.
  EXPECT_EQ(s.feed("a\r\nb\rc\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.feed("par"), std::vector<std::string>{});
  EXPECT_EQ(s.feed("tial\r"), std::vector<std::string>{"partial"});
  // The blank line after "next" gives nothing either.
  EXPECT_EQ(s.feed("\nnext\n\n"), std::vector<std::string>{"next"});  // the LF of a split CR LF is no line
  // A 2FA password prompt with no line end is announced at once as a fixed line. The raw text
  // stays buffered and comes out when its break arrives, as the last feed shows, while the later
  // prompt text is not announced again.
  EXPECT_EQ(s.feed("? Enter 2FA PASSWORD: "), std::vector<std::string>{"? Enter 2FA Password:"});
  EXPECT_EQ(s.feed(" "), std::vector<std::string>{});  // announced once per run
  EXPECT_EQ(s.feed("\n2fa password again\n? 2FA password"),
            std::vector<std::string>({"? Enter 2FA PASSWORD:  ", "2fa password again"}));
}

TEST(DesktopAccounts, OneEntryPerNewIdOrTheFallback) {
  // Each id line gives one entry, with the id in a fixed name and an empty path. The 123456 after
  // Dave's name adds no entry.
  json list = parseDetectedAccounts(
      "Found 2 accounts in Telegram Desktop data:\n"
      "> \x1b[1m7012345601\x1b[0m Alice Harper (@alice)\n"
      "  7012345604 Dave Moreno (@dave) 123456\n"
      "? Choose a user id to import (default 7012345601): ");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], json({{"id", "desktop_7012345601"},
                           {"name", "Telegram 账号 (ID: 7012345601)"},
                           {"userId", "7012345601"},
                           {"path", ""}}));
  EXPECT_EQ(list[1]["id"], "desktop_7012345604");
  // Output naming no account id gives the single desktop_current fallback.
  json none = parseDetectedAccounts("Error: Telegram Desktop data not found in /x 123456");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(
      none[0],
      json({{"id", "desktop_current"}, {"name", "Telegram Desktop 当前账号"}, {"userId", "unknown"}, {"path", ""}}));
  // Only colour sequences ending in "m" are removed; the erase-line sequence and CR LF remain.
  EXPECT_EQ(removeANSI("\x1b[1;32mok\x1b[0m\x1b[2K\r\n"), "ok\x1b[2K\r\n");
}
