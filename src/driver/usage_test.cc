#include "driver/usage.h"

#include <gtest/gtest.h>

#include <sstream>

namespace loopbak {
namespace {

TEST(Usage, EighteenPlainLinesAndExitCodeOne) {
  std::ostringstream out;
  EXPECT_EQ(showUsage(out), 1);
  EXPECT_EQ(out.str(),
            "LOOPBAK v1.0 - a routine for MBBS to make MHS working without a network\n"
            "Written by the LOOPBAK team in 1996, free for any sysop to use & share.\n"
            "\n"
            "syntax:\n"
            "\n"
            " LOOPBAK outmsg inmsg gtwnme\n"
            "\n"
            " outmsg  -  the path for your OUTMSG directory\n"
            " inmsg   -  the path for your INMSG  directory\n"
            " gtwnme  -  the gateway name for your BBS\n"
            "\n"
            "Errorlevel codes upon exit:\n"
            "\n"
            "0  -  no error, normal exit\n"
            "1  -  parameter count missmatch (3 parameters needed)\n"
            "2  -  specified OUTMSG directory (1st parameter) does not exist\n"
            "3  -  specified INMSG  directory (2nd parameter) does not exist\n"
            "4  -  OUTMSG directory = INMSG direcotry\n");
}

}  // namespace
}  // namespace loopbak
