import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio

// "Add scheduled task": name, timing (an interval, a cron expression or a time), message and an
// optional description. Create hands the four texts to `submitted`; the page decides what to do
// with them and closes the form once the task exists. While the request runs the form cannot be
// left; when the gateway refuses it the form keeps what was typed and says why (`errorText`).
Dialog {
    id: dialog
    property var texts
    property bool busy: false
    property string errorText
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
    closePolicy: busy ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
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
        Text {
            objectName: "createTaskError"
            Layout.fillWidth: true
            Layout.topMargin: 4
            visible: dialog.errorText.length > 0
            text: dialog.errorText
            wrapMode: Text.Wrap
            color: Theme.error
            font.pixelSize: Theme.smallSize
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
                enabled: !dialog.busy
                onClicked: dialog.reject()
            }
            TaskButton {
                objectName: "createTaskConfirm"
                kind: "filled"
                text: dialog.busy ? dialog.t("creating") : dialog.t("create")
                enabled: !dialog.busy
                onClicked: dialog.submitted(nameField.text, timingField.text, messageField.text, descriptionField.text)
            }
        }
    }
}
