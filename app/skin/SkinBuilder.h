// CDialogBuilder reads a window's skin file into controls. UI thread only.
//
// The skin dialect. One UTF-8 XML file per window in the skin folder (zel_skin):
//
//   <Window size="990,690" caption="0,0,0,36" sizebox="4,4,4,4" mininfo="400,300"
//           bkcolor="#FF20242C">
//     <Label name="title" pos="12,8,300,30" text="Castora" textcolor="#FFFFFFFF" fontsize="14"/>
//     <Button name="closebtn" pos="950,6,980,30" normalimage="wnd_Main/close_n.png"
//             hotimage="wnd_Main/close_h.png" tooltip="关闭"/>
//     <Option name="nsopen" pos="20,60,90,84" group="ns" text="开启" selected="true"/>
//     <TabLayout name="tab_switch" pos="0,40,990,690">
//       <Container> ...page 0... </Container>
//       <VerticalLayout childpadding="4"> ...page 1... </VerticalLayout>
//     </TabLayout>
//     <Combo name="audiodevList" pos="20,100,300,126"/>
//     <WndMediaDisplay name="wndMedia" pos="300,40,990,690"/>
//   </Window>
//
// The Window element: size (width,height when the window is made with CW_USEDEFAULT), caption
// (left,top,right,bottom: the strip that drags the window lies that far inside the client area;
// bottom is the strip's lower edge, -1 for the whole height), sizebox (the width of each border
// that resizes a WS_THICKFRAME window), mininfo (the smallest size), bkcolor, bkimage. Its
// children lie in the window's client area.
//
// Controls: Control, Container, VerticalLayout, HorizontalLayout, TabLayout, Label, Button,
// Option, Edit, Progress, Slider, List, Combo; List and Combo hold ListLabelElement items. Any
// other element name goes to the window's CreateControl, whose control then takes the same
// attributes and, when it is a container, children.
//
// Where a control lies: pos="left,top,right,bottom" in its parent. Without pos it fills its
// parent less inset="left,top,right,bottom"; width or height then fix that side (the control
// keeps to the top left). Inside a VerticalLayout (HorizontalLayout) children stack in order:
// height (width) fixes a child's share, the others divide the rest; childpadding is the gap.
// A TabLayout shows only its page selectedid (0 first).
//
// Attributes of every control: name, pos, inset, width, height, text, tooltip, visible, enabled,
// bkcolor, bkimage. Label, Button, Option and Edit also: textcolor, fontsize (pixels), bold, align
// (left, center, right). Button: normalimage, hotimage, pushedimage, disabledimage. Option: those,
// group, selected, selectedimage, selectedhotimage. Edit: password, readonly, maxchar. Progress,
// Slider: min, max, value.
//
// Values: numbers are decimal; colours "#AARRGGBB" (or "#RRGGBB", opaque); switches "true" or
// "false"; images a path under the skin folder ("wnd_Main/btn1a.png") or an absolute one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/skin/PaintManager.h"

namespace skin {

class CDialogBuilder {
 public:
  // Reads the skin file (a path under the skin folder) into the manager's window: the window's
  // attributes and its controls. Returns false with the reason in error when the file cannot be
  // read or is not a Window skin. What it could not take (an unknown class or attribute, a bad
  // value, a missing image) it leaves out and lists in problems.
  static bool Create(const std::wstring& skinFile, IDialogBuilderCallback* callback,
                     CPaintManagerUI* manager, std::string* error,
                     std::vector<std::string>* problems);
};

}  // namespace skin
