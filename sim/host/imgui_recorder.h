// The simulated host's ImGui function table: it records every call of a frame, keeps the
// ID, colour, style-variable, font, disabled, group and tree stacks, and answers widgets
// from a script, so that a test can play the user. A frame whose pushes and pops do not
// balance is reported as an error.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/imgui.h"

namespace talvex::sim {

class ImGuiRecorder {
 public:
  static ImGuiRecorder& Get();
  const imgui_function_table* table() const;

  // Forgets the script, the calls and the errors; every stack empty.
  void Reset();

  // A frame of the page: Begin clears the frame's calls, End checks that every stack is
  // back where it started and records an error for each one that is not.
  void BeginFrame();
  void EndFrame();

  // What the user does in the coming frames. A widget is named by the innermost ID pushed
  // around it, by the row key of the innermost "##Key<key>" ID around it ("ToneMapType"
  // for "##KeyToneMapType"; "reset:<key>" for "##Reset<key>"), or by its label. Each
  // scripted answer is used once.
  void SetSlider(const std::string& name, double value);           // SliderFloat / SliderInt
  void SetText(const std::string& name, const std::string& text);  // InputTextWithHint
  void Click(const std::string& name);                             // Button / InvisibleButton
  // A click on segment `segment` of a segmented row of `segments` equal parts.
  void ClickSegment(const std::string& name, int segment, int segments);
  void Hover(const std::string& name);  // IsItemHovered after it
  void PressKey(ImGuiKey key);          // IsKeyPressed, once
  // The user sets a widget to `value`, whatever kind it is: a slider takes it as a number
  // (an integer slider only a whole number within its limits), a text input as its text,
  // a segmented row as the index of the segment to click (once a frame has shown how many
  // segments the row has). Answers that do not fit the widget stay pending.
  void SetValue(const std::string& name, const std::string& value);
  // Tree nodes open as their flags say unless set here (the user collapsed or opened one).
  void SetTreeOpen(const std::string& label, bool open);

  // Whether a scripted answer has not been used yet.
  bool HasPendingScript() const;
  // Forgets the answers not used yet; stacks, calls and errors stay.
  void ClearScript();

  struct Call {
    std::string name;  // the ImGui function
    std::string text;  // "Name(args)" as recorded
    std::string id;    // the ID stack at the call, joined with '/'
    bool disabled;     // inside BeginDisabled(true)
  };
  std::vector<Call> Calls() const;          // of the current or last frame
  std::vector<std::string> Errors() const;  // every balance error since Reset
  int frames() const;

  // Layout constants the measurements report.
  static constexpr float kFontSize = 13.0f;
  static constexpr float kFrameHeight = 19.0f;
  static constexpr float kItemWidth = 200.0f;
  static constexpr float kCharWidth = 7.0f;

  struct State;

 private:
  ImGuiRecorder();
  State* state_;
};

// "##Key" + key, as the page pushes it around a row's widget.
bool MatchKey(const std::string& id, const std::string& name);

}  // namespace talvex::sim
