// The BBS side of a spool: it takes the messages that reach INMSG, and with
// each the parcel file it names, and notes what came and how often.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace loopbak::testing {

// What the BBS has taken, over any number of takes.
struct Taken {
  std::map<std::string, int> messages;  // message name -> times taken
  std::map<std::string, int> parcels;   // parcel file name -> times taken
  int torn = 0;                         // a message or parcel file not as expected
  int withoutParcel = 0;                // a message naming a parcel file that is not there
  std::string firstProblem;             // the first of those, to show

  int times(const std::string& message) const;
  int copies(const std::string& parcel) const;
};

// What a message or parcel file of this name must hold.
using Expected = std::function<std::string(const std::string& name)>;

// Moves every message of `inmsg` (its regular files but dot files) and the
// parcel file each one names ("Attachment: NAME") out into `into`, an empty
// directory of the same file system, checking each against `message` and
// `parcel`.
void takeMail(const std::string& inmsg, const std::string& into, const Expected& message,
              const Expected& parcel, Taken& taken);

}  // namespace loopbak::testing
