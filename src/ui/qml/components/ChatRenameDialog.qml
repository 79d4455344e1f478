import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio
import Veltrio.Core

// Renames the selected session: the current title to edit, Cancel and Save (Return saves too). A
// blank or unchanged name does nothing.
Popup {
    id: dialog
    objectName: "renameDialog"
    property string current
    signal saved(string label)
    modal: true
    Overlay.modal: Rectangle { color: Theme.scrim }
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, (parent ? parent.width : 420) - 48)
    padding: 20
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    function openFor(title) {
        current = title
        field.text = title
        open()
        field.forceActiveFocus()
        field.selectAll()
    }
    function save() {
        const label = field.text.trim()
        close()
        if (label.length > 0 && label !== current)
            saved(label)
    }

    background: Rectangle { radius: Theme.cardRadius; color: Theme.card; border.color: Theme.hairline }

    contentItem: ColumnLayout {
        spacing: 12
        Text {
            Layout.fillWidth: true
            text: Strings.renameSession
            color: Theme.text
            font.pixelSize: Theme.headingSize
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            text: Strings.renameSessionDescription
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
            wrapMode: Text.Wrap
        }
        Text {
            text: Strings.sessionName
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
        }
        FormTextField {
            id: field
            objectName: "renameField"
            Layout.fillWidth: true
            onAccepted: dialog.save()
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            ChatTextButton { objectName: "renameCancel"; text: Strings.cancel; onClicked: dialog.close() }
            ChatTextButton { objectName: "renameSave"; text: Strings.save; filled: true; onClicked: dialog.save() }
        }
    }
}
