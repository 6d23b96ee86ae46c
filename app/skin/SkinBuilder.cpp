// Reads a skin file with QXmlStreamReader into a tree of controls. UI thread only.
#include "app/skin/SkinBuilder.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include "app/skin/Lists.h"
#include "app/skin/SkinParse.h"

namespace skin {
namespace {

std::string ToUtf8(QStringView text) { return text.toString().toStdString(); }

// Each readNextStartElement loop stops at the end tag of the element it began inside, so each
// method consumes exactly its subtree and recursion leaves the reader at the parent's level.
class Builder {
 public:
  Builder(QXmlStreamReader& xml, std::string file, IDialogBuilderCallback* callback,
          std::vector<std::string>* problems)
      : xml_(xml), file_(std::move(file)), callback_(callback), problems_(problems) {}

  // The children of the current element into the container.
  void Children(CContainerUI* container) {
    while (xml_.readNextStartElement()) {
      std::unique_ptr<CControlUI> control = Make(ToUtf8(xml_.name()));
      // skipCurrentElement drops the whole subtree, so the children of an unknown class are
      // neither built nor reported.
      if (control == nullptr) {
        Problem("unknown control class " + ToUtf8(xml_.name()));
        xml_.skipCurrentElement();
        continue;
      }
      Attributes(control.get());
      // A list is tested before the general container case so that its children are read as items.
      if (auto* list = dynamic_cast<CListUI*>(control.get())) {
        Items(list);
      } else if (auto* inner = dynamic_cast<CContainerUI*>(control.get())) {
        Children(inner);
      } else {
        NoChildren(control->GetClass());
      }
      // The control joins its container only after its attributes and children are read, so the
      // container receives a complete subtree.
      container->Add(control.release());
    }
  }

  void Problem(const std::string& what) {
    if (problems_ != nullptr) {
      // Lines read "file:line: what", such as "main.xml:12: missing image a.png", with the line
      // the reader has reached; without a list, problems are dropped.
      problems_->push_back(file_ + ":" + std::to_string(xml_.lineNumber()) + ": " + what);
    }
  }

  // Images named by an attribute must exist in the skin folder.
  void CheckImage(std::string_view attribute, const std::string& value) {
    // Any attribute whose name ends in "image" is checked, such as normalimage, bkimage or
    // selectedhotimage; names under five characters cannot match and return early.
    if (attribute.size() < 5 || attribute.substr(attribute.size() - 5) != "image") return;
    if (value.empty()) return;
    const std::wstring path =
        CPaintManagerUI::ResolvePath(QString::fromStdString(value).toStdWString());
    if (!QFileInfo::exists(QString::fromStdWString(path))) Problem("missing image " + value);
  }

 private:
  // Built-in classes come first, so the callback is asked only for other names; its null result,
  // or no callback, makes Children report the class as unknown.
  std::unique_ptr<CControlUI> Make(const std::string& cls) {
    if (cls == "Control") return std::make_unique<CControlUI>();
    if (cls == "Container") return std::make_unique<CContainerUI>();
    if (cls == "VerticalLayout") return std::make_unique<CVerticalLayoutUI>();
    if (cls == "HorizontalLayout") return std::make_unique<CHorizontalLayoutUI>();
    if (cls == "TabLayout") return std::make_unique<CTabLayoutUI>();
    if (cls == "Label") return std::make_unique<CLabelUI>();
    if (cls == "Button") return std::make_unique<CButtonUI>();
    if (cls == "Option") return std::make_unique<COptionUI>();
    if (cls == "Edit") return std::make_unique<CEditUI>();
    if (cls == "Progress") return std::make_unique<CProgressUI>();
    if (cls == "Slider") return std::make_unique<CSliderUI>();
    if (cls == "List") return std::make_unique<CListUI>();
    if (cls == "Combo") return std::make_unique<CComboUI>();
    if (callback_ == nullptr) return nullptr;
    return std::unique_ptr<CControlUI>(callback_->CreateControl(cls));
  }

  void Attributes(CControlUI* control) {
    for (const QXmlStreamAttribute& a : xml_.attributes()) {
      const std::string name = ToUtf8(a.name());
      const std::string value = ToUtf8(a.value());
      if (!control->SetAttribute(name, value)) {
        Problem(control->GetClass() + " does not take " + name + "=\"" + value + "\"");
      }
      CheckImage(name, value);
    }
  }

  void Items(CListUI* list) {
    while (xml_.readNextStartElement()) {
      // Anything other than ListLabelElement inside a list is skipped with its subtree.
      if (xml_.name() != QLatin1String("ListLabelElement")) {
        Problem("a list holds ListLabelElement items, not " + ToUtf8(xml_.name()));
        xml_.skipCurrentElement();
        continue;
      }
      auto item = std::make_unique<CListLabelElementUI>();
      Attributes(item.get());
      NoChildren(item->GetClass());
      list->Add(item.release());
    }
  }

  // Reports and skips each child of a leaf, leaving the reader at the leaf's end tag.
  void NoChildren(const std::string& cls) {
    while (xml_.readNextStartElement()) {
      Problem(cls + " holds no " + ToUtf8(xml_.name()));
      xml_.skipCurrentElement();
    }
  }

  QXmlStreamReader& xml_;
  const std::string file_;
  IDialogBuilderCallback* const callback_;
  std::vector<std::string>* const problems_;
};

}  // namespace

bool CDialogBuilder::Create(const std::wstring& skinFile, IDialogBuilderCallback* callback,
                            CPaintManagerUI* manager, std::string* error,
                            std::vector<std::string>* problems) {
  const QString path = QString::fromStdWString(CPaintManagerUI::ResolvePath(skinFile));
  // The path as given names the file in messages; the resolved path is only used to open it.
  const std::string file = QString::fromStdWString(skinFile).toStdString();
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) {
    if (error != nullptr) *error = "cannot read " + path.toStdString();
    return false;
  }
  QXmlStreamReader xml(&in);
  // hasError separates XML the reader could not parse from a well-formed file whose root is
  // another element.
  if (!xml.readNextStartElement() || xml.name() != QLatin1String("Window")) {
    if (error != nullptr) {
      *error = file + ": " +
               (xml.hasError() ? xml.errorString().toStdString() : "the root is not a Window");
    }
    return false;
  }
  Builder builder(xml, file, callback, problems);
  auto root = std::make_unique<CContainerUI>();
  for (const QXmlStreamAttribute& a : xml.attributes()) {
    const std::string name = ToUtf8(a.name());
    const std::string value = ToUtf8(a.value());
    bool taken = true;
    if (name == "size" || name == "mininfo") {
      auto v = detail::ParseInts(value, 2);
      // "990,690" sets the size; "990" or "990,690,1" fails the count and "-1,5" the sign check,
      // and either is reported below.
      if (v && (*v)[0] >= 0 && (*v)[1] >= 0) {
        (name == "size" ? manager->initSize_ : manager->minInfo_) = SIZE{(*v)[0], (*v)[1]};
      } else {
        taken = false;
      }
    } else if (name == "caption" || name == "sizebox") {
      // Negative values pass here, so a caption with bottom -1 is kept.
      auto rect = detail::ParseRect(value);
      if (rect) {
        (name == "caption" ? manager->caption_ : manager->sizeBox_) = *rect;
      } else {
        taken = false;
      }
    } else if (name == "bkcolor" || name == "bkimage") {
      taken = root->SetAttribute(name, value);
      builder.CheckImage(name, value);
    } else {
      taken = false;
    }
    if (!taken) builder.Problem("Window does not take " + name + "=\"" + value + "\"");
  }
  builder.Children(root.get());
  // A parse error anywhere below the root fails the whole build; the tree built so far is freed
  // with root and no control reaches the manager.
  if (xml.hasError()) {
    if (error != nullptr) {
      *error =
          file + ":" + std::to_string(xml.lineNumber()) + ": " + xml.errorString().toStdString();
    }
    return false;
  }
  manager->AttachDialog(std::move(root));
  return true;
}

}  // namespace skin
