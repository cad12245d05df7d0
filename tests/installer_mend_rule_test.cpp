// What the Win32 installer does with a directory to fill it judged: only a
// directory it empties is mended, and a mended one is made anew; Wine keeps
// no descriptor, so no verdict but "safe" comes about there.
#include "../installer/win32/mend_rule.h"

#include <gtest/gtest.h>

TEST(mend_rule, only_an_emptied_directory_is_mended_and_then_made_anew)
{
    struct step_case {
        folder_verdict verdict;
        bool emptied;
        directory_to_fill_step step;
    };
    const step_case cases[] = {
        {FOLDER_SAFE, true, FILL_AS_IT_IS},  // made by the installer, or protected already
        {FOLDER_SAFE, false, FILL_AS_IT_IS},      {FOLDER_MENDABLE, true, MEND_AND_REMAKE},
        {FOLDER_MENDABLE, false, REFUSE_TO_FILL},  // what others put in it would stay
        {FOLDER_REFUSED, true, REFUSE_TO_FILL},   {FOLDER_REFUSED, false, REFUSE_TO_FILL},
    };
    for (const step_case& test : cases)
        EXPECT_EQ(step_for_directory_to_fill(test.verdict, test.emptied), test.step)
            << "verdict " << test.verdict << ", emptied " << test.emptied;
}
