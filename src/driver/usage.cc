/*
 * Writes a fixed table of text lines to the stream the caller passes in, then returns the exit
 * code for a wrong parameter count.
 */
#include "driver/usage.h"

#include <string_view>

#include "driver/run_state.h"

namespace loopbak {
namespace {

// The lines of the usage text, in order ("" for an empty line).
const std::string_view kUsageLines[] = {
    "LOOPBAK v1.0 - a routine for MBBS to make MHS working without a network",
    "Written by the LOOPBAK team in 1996, free for any sysop to use & share.",
    "",
    "syntax:",
    "",
    " LOOPBAK outmsg inmsg gtwnme",
    "",
    " outmsg  -  the path for your OUTMSG directory",
    " inmsg   -  the path for your INMSG  directory",
    " gtwnme  -  the gateway name for your BBS",
    "",
    "Errorlevel codes upon exit:",
    "",
    "0  -  no error, normal exit",
    "1  -  parameter count missmatch (3 parameters needed)",
    "2  -  specified OUTMSG directory (1st parameter) does not exist",
    "3  -  specified INMSG  directory (2nd parameter) does not exist",
    "4  -  OUTMSG directory = INMSG direcotry",
};

}  // namespace

int showUsage(std::ostream& out) {
  // The entries carry no line ends, so each gets its newline here and an empty entry comes out as
  // a blank line.
  for (std::string_view line : kUsageLines) out << line << '\n';
  // Pushes the text out of the stream's buffer before the exit code goes back to the caller.
  out.flush();
  return kExitUsage;
}

}  // namespace loopbak
