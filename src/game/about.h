// The About section: the credit line and the four pages its buttons open. The texts and
// addresses are this project's own and live only in this table.
#pragma once

namespace game {

struct PageLink {
  const char* caption;
  const char* address;
};

struct AboutTexts {
  const char* credit;
  PageLink community;   // the project's community chat
  PageLink source;      // the project's source repository
  PageLink donation_a;  // the framework's donation page
  PageLink donation_b;  // the game add-on's donation page
};

inline constexpr AboutTexts kAbout = {
    "Talvex framework and Talvex for Duskmere by the Talvex authors",
    {"Talvex Chat", "https://talvex.invalid/chat"},
    {"Talvex Source", "https://talvex.invalid/source"},
    {"Talvex Fund", "https://talvex.invalid/fund/framework"},
    {"Duskmere Fund", "https://talvex.invalid/fund/duskmere"},
};

// Button actions: each opens its page in the user's browser. A failure is ignored.
void OpenCommunityLink();
void OpenSourceLink();
void OpenDonationLinkA();
void OpenDonationLinkB();

}  // namespace game
