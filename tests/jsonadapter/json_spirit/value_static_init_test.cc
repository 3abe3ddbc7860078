// A lookup that misses while another unit is still being initialised (method tables are built
// before main) must see a real null value, whatever order the units are initialised in.
#include <gtest/gtest.h>

#include "json_spirit/json_spirit_value.hh"

namespace {

const js::Value_type kMissBeforeMain = js::find_value(js::Object(), "absent").type();

TEST(ValueStaticInit, LookupMissDuringStaticInitialisationIsNull)
{
    EXPECT_EQ(kMissBeforeMain, js::null_type);
}

} // namespace
