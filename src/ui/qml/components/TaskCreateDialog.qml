import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio

// "Add scheduled task": name, timing (an interval, a cron expression or a time), message and an
// optional description. Create hands the four texts to `accepted`; the model decides what to do
// with them (an empty name creates nothing).
Dialog {
    id: dialog
    property var texts
    signal submitted(string name, string timing, string message, string description)

    function t(key) { return texts && texts[key] !== undefined ? texts[key] : "" }
    function openFresh() {
        nameField.text = ""
        timingField.text = "1h"
        messageField.text = ""
        descriptionField.text = ""
        open()
        nameField.forceActiveFocus()
    }

    objectName: "createTaskDialog"
    modal: true
    Overlay.modal: Rectangle { color: Theme.scrim }
    width: Math.min(420, parent ? parent.width - 32 : 420)
    anchors.centerIn: parent
    padding: 20
    title: t("addTitle")

    background: Rectangle { radius: Theme.cardRadius; color: Theme.card; border.color: Theme.hairline }
    header: Text {
        text: dialog.title
        leftPadding: 20; rightPadding: 20; topPadding: 18
        elide: Text.ElideRight
        color: Theme.text
        font.pixelSize: Theme.headingSize
        font.weight: Font.DemiBold
    }

    component FieldLabel: Text {
        Layout.fillWidth: true
        Layout.topMargin: 4
        elide: Text.ElideRight
        color: Theme.secondaryText
        font.pixelSize: Theme.smallSize
    }

    contentItem: ColumnLayout {
        spacing: 6
        FieldLabel { text: dialog.t("fieldName") }
        FormTextField {
            id: nameField
            objectName: "createTaskName"
            Layout.fillWidth: true
        }
        FieldLabel { text: dialog.t("fieldTiming") }
        FormTextField {
            id: timingField
            objectName: "createTaskTiming"
            Layout.fillWidth: true
        }
        FieldLabel { text: dialog.t("fieldMessage") }
        ScrollView {
            Layout.fillWidth: true
            // Three to five lines.
            Layout.preferredHeight: Math.min(Math.max(messageField.implicitHeight, 3 * 18 + 12), 5 * 18 + 12)
            background: Rectangle {
                color: Theme.card
                border.width: messageField.activeFocus ? 1.5 : 1
                border.color: messageField.activeFocus ? Theme.primary : Theme.hairline
                radius: 8
            }
            TextArea {
                id: messageField
                objectName: "createTaskMessage"
                wrapMode: TextEdit.Wrap
                leftPadding: 12
                rightPadding: 12
                font.pixelSize: Theme.bodySize
                color: Theme.text
                selectionColor: Theme.selection
                selectedTextColor: Theme.text
                background: null
            }
        }
        FieldLabel { text: dialog.t("fieldDescription") }
        FormTextField {
            id: descriptionField
            objectName: "createTaskDescription"
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 8
            Item { Layout.fillWidth: true }
            TaskButton {
                objectName: "createTaskCancel"
                kind: "text"
                text: dialog.t("cancel")
                onClicked: dialog.reject()
            }
            TaskButton {
                objectName: "createTaskConfirm"
                kind: "filled"
                text: dialog.t("create")
                onClicked: {
                    dialog.submitted(nameField.text, timingField.text, messageField.text, descriptionField.text)
                    dialog.close()
                }
            }
        }
    }
}
