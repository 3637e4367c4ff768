// kvrl::err::Mark, the scope guard over the queue's marks, and quietly().
#include "test/support/opener.h"

#include <kovrel/err.h>

#include "internal/err.h"

#include <vector>

namespace {

using kvrl::err::Mark;

class ErrMark : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    static void raise(int reason) {
        ERR_begin_record();
        ERR_record_location("m.c", reason, "fn");
        ERR_record_reason(ERR_LIB_BN, reason, nullptr);
    }
    // The reasons on the queue, oldest first; empties it.
    static std::vector<int> drain() {
        std::vector<int> out;
        for (uint32_t e; (e = ERR_take_oldest_code()) != 0 && out.size() < 20;) {
            out.push_back(ERR_CODE_REASON(e));
        }
        return out;
    }
    using V = std::vector<int>;
};

// Leaving the scope removes what came after the mark and nothing before.
TEST_F(ErrMark, UnwindsOnLeavingTheScope) {
    raise(101);
    {
        Mark mark;
        raise(102);
        raise(103);
        EXPECT_EQ(2, mark.count());
    }
    EXPECT_EQ(V{101}, drain());
    {
        Mark mark;  // on an empty queue: everything raised in the scope goes
        raise(102);
    }
    EXPECT_EQ(V{}, drain());
}

// keep() leaves the records and drops only its own mark: the outer guard
// then unwinds past them to its own.
TEST_F(ErrMark, NestedGuardsEachRemoveOnlyWhatCameAfterTheirMark) {
    raise(101);
    {
        Mark outer;
        raise(102);
        {
            Mark inner;
            raise(103);
        }
        EXPECT_EQ(1, outer.count());
        {
            Mark inner;
            raise(104);
            inner.keep();
        }
        EXPECT_EQ(2, outer.count());
        outer.keep();
    }
    EXPECT_EQ((V{101, 102, 104}), drain());

    raise(101);
    {
        Mark outer;
        raise(102);
        {
            Mark inner;
            raise(103);
            inner.keep();
        }
    }
    EXPECT_EQ(V{101}, drain());
}

// After unwind() or keep() the guard is spent: what is raised later stays,
// and a keep() after an unwind() does not drop an enclosing guard's mark
// (the enclosing unwind would then take the records before it as well).
TEST_F(ErrMark, ASpentGuardLeavesLaterRecordsAndOtherMarksAlone) {
    raise(101);
    {
        Mark outer;
        raise(102);
        {
            Mark inner;
            raise(103);
            inner.unwind();
            raise(104);
            inner.keep();
        }
        EXPECT_EQ(2, outer.count());
    }
    EXPECT_EQ(V{101}, drain());

    {
        Mark mark;
        raise(102);
        mark.unwind();
        raise(103);
    }
    EXPECT_EQ(V{103}, drain());
}

// clear_to_mark() removes what came so far and stays armed.
TEST_F(ErrMark, ClearToMarkRemovesAndStaysArmed) {
    raise(101);
    {
        Mark mark;
        raise(102);
        mark.clear_to_mark();
        EXPECT_EQ(0, mark.count());
        raise(103);
        mark.clear_to_mark();
        raise(104);
        mark.keep();
    }
    EXPECT_EQ((V{101, 104}), drain());
    raise(101);
    {
        Mark mark;
        raise(102);
        mark.clear_to_mark();
        raise(103);
    }
    EXPECT_EQ(V{101}, drain());
}

TEST_F(ErrMark, QuietlyGivesTheResultAndRemovesWhatTheCallRaised) {
    raise(101);
    const int r = kvrl::err::quietly([] {
        raise(102);
        return 7;
    });
    EXPECT_EQ(7, r);
    kvrl::err::quietly([] { raise(103); });
    EXPECT_EQ(V{101}, drain());
}

}  // namespace
