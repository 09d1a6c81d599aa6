// The runs of a plan against an engine that refuses chats: whatever the order of the refusals (a
// refusal that names its chat, one that names none) and wherever the refused chats stand among the
// links, every item of a chat that does not refuse is run and ends, the refused chats' items fail,
// and nothing is left open or given up unasked.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "downloads/item_plan.h"
#include "support/error.h"
#include "tests/downloads/fixture.h"

namespace ferry {
namespace {

// A chat of the links: how its links name it, its id, and the engine's words when it refuses it.
struct Chat {
  std::string name;  // "c/<id>" or a username
  int64_t id = 0;
  std::string refusal;  // "" when the engine reads it
};

const Chat kGood{"c/101", 101, ""};
const Chat kGoodName{"goodtwo", 202, ""};
const Chat kPrivate{"privchan", 303, "rpc error code 400: CHANNEL_PRIVATE"};
const Chat kPrivate2{"privtoo", 404, "rpc error code 400: CHANNEL_PRIVATE"};
const Chat kUnknown{"nosuch", 0, "rpc error code 400: USERNAME_NOT_OCCUPIED (nosuch)"};

// What the plan did: the items that ended, those that failed, the runs it asked for, its error.
struct Outcome {
  std::set<int64_t> ended, failed;
  int runs = 0;
  Err err;
};

class ItemPlanRuns : public testing::DbFixture {
 protected:
  // `perChat` links of each chat in that order, message ids 1..perChat in every chat (so chats not
  // known yet share message ids); the engine resolves a run's chats in link order and stops at the
  // first it refuses.
  Outcome run(const std::vector<Chat>& chats, int perChat) {
    std::vector<PlanItem> items;
    std::map<int64_t, const Chat*> chatOfRow;
    int64_t row = 1;
    for (const Chat& c : chats)
      for (int m = 1; m <= perChat; m++, row++) {
        database::DownloadItem it;
        it.ID = uint64_t(row);
        it.MessageID = m;
        std::string link = "https://t.me/" + c.name + "/" + std::to_string(m);
        items.push_back(planItemOf(it, RecoverySource{RecoverySource::Link, 0, link, m}));
        chatOfRow[row] = &c;
      }
    ItemPlan plan(std::move(items));
    Outcome out;
    PlanRuns r;
    r.taskId = "plan-task";
    r.folder = home_;
    r.run = [&](const ItemPlan::Run& run, bool) -> Err {
      if (++out.runs > 200) return makeError("the plan does not end");
      for (size_t i : run.items)
        if (const Chat* c = chatOfRow[plan.item(i).rowId]; !c->refusal.empty()) return makeError(c->refusal);
      for (size_t i : run.items) {
        const PlanItem& it = plan.item(i);
        ItemPlan::Match m = plan.match(chatOfRow[it.rowId]->id, it.msg);
        ItemChange done;
        done.status = "completed";
        done.completed = true;
        plan.ended(m.items, done);
      }
      return nullptr;
    };
    out.err = runPlan(plan, r);
    for (size_t i = 0; i < plan.size(); i++) {
      int64_t id = plan.item(i).rowId;
      bool open = false;
      for (size_t k : plan.openItems()) open |= k == i;
      if (!open && chatOfRow[id]->refusal.empty()) out.ended.insert(id);
    }
    for (auto& [id, c] : chatOfRow)
      if (!c->refusal.empty()) {
        bool open = false;
        for (size_t k : plan.openItems()) open |= plan.item(k).rowId == id;
        if (!open) out.failed.insert(id);
      }
    EXPECT_TRUE(plan.openItems().empty()) << "items left open";
    return out;
  }
};

TEST_F(ItemPlanRuns, EveryGoodChatRunsWhateverTheOrderOfRefusals) {
  struct Case {
    const char* name;
    std::vector<Chat> chats;
  };
  const std::vector<Case> cases = {
      {"good chats first, the unnamed refusal before the named one", {kGood, kGoodName, kPrivate, kUnknown}},
      {"good chats first, the named refusal before the unnamed one", {kGood, kGoodName, kUnknown, kPrivate}},
      {"refusals first: unnamed, named", {kPrivate, kUnknown, kGood, kGoodName}},
      {"refusals first: named, unnamed", {kUnknown, kPrivate, kGood, kGoodName}},
      {"refusals between the good chats", {kGood, kPrivate, kGoodName, kUnknown}},
      {"the named refusal between, the unnamed last", {kGoodName, kUnknown, kGood, kPrivate}},
      {"two unnamed refusals and a named one", {kPrivate, kGood, kPrivate2, kUnknown, kGoodName}},
      {"only refused chats", {kUnknown, kPrivate}},
      {"only good chats", {kGood, kGoodName}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.chats, 10);
    EXPECT_FALSE(o.err) << errText(o.err);
    size_t good = 0, refused = 0;
    for (const Chat& chat : c.chats) (chat.refusal.empty() ? good : refused) += 10;
    EXPECT_EQ(o.ended.size(), good);
    EXPECT_EQ(o.failed.size(), refused);
  }
}

TEST_F(ItemPlanRuns, ManyChatsWithARefusalOfEachKind) {
  std::vector<Chat> chats;
  for (int i = 0; i < 98; i++) chats.push_back({"good" + std::to_string(i), 1000 + i, ""});
  chats.insert(chats.begin() + 40, kPrivate);
  chats.insert(chats.begin() + 70, kUnknown);
  Outcome o = run(chats, 20);
  EXPECT_FALSE(o.err) << errText(o.err);
  EXPECT_EQ(o.ended.size(), 98u * 20u);
  EXPECT_EQ(o.failed.size(), 40u);
}

}  // namespace
}  // namespace ferry
