#include "game/about.h"

#include <string>

#include "platform/windows.h"

namespace game {

namespace {

void OpenPage(const PageLink& link) {
  const std::string address = link.address;
  // Whether the shell found a browser is not the page's concern.
  ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace

void OpenCommunityLink() {
  OpenPage(kAbout.community);
}
void OpenSourceLink() {
  OpenPage(kAbout.source);
}
void OpenDonationLinkA() {
  OpenPage(kAbout.donation_a);
}
void OpenDonationLinkB() {
  OpenPage(kAbout.donation_b);
}

}  // namespace game
