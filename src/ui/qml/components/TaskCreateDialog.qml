import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio

// "Add scheduled task": name, the schedule (an interval, a cron expression with its time zone, or
// one time with its time zone), message and an optional description. Create hands the fields to
// `submitted`; the page decides what to do with them and closes the form once the task exists.
// While the request runs the form cannot be left; when something is missing or the gateway refuses
// it the form keeps what was typed and says why (`errorText`, the detail behind `errorDetail`).
Dialog {
    id: dialog
    property var texts
    property bool busy: false
    property string errorText
    property string errorDetail
    property string defaultTimeZone
    // "every", "cron" or "at"
    property string kind: "every"
    signal submitted(string kind, string name, string every, string cron, string timeZone, string at, string message,
                     string description)

    function t(key) { return texts && texts[key] !== undefined ? texts[key] : "" }
    function openFresh() {
        kind = "every"
        nameField.text = ""
        everyField.text = "1h"
        cronField.text = ""
        atField.text = ""
        zoneField.text = defaultTimeZone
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
        FieldLabel { text: dialog.t("fieldSchedule") }
        // The three kinds of schedule the gateway takes, one at a time.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 32
            radius: 8
            color: Theme.card
            border.color: Theme.hairline
            Row {
                id: kinds
                anchors.fill: parent
                anchors.margins: 2
                Repeater {
                    model: [{key: "every", label: dialog.t("kindEvery")}, {key: "cron", label: dialog.t("kindCron")},
                            {key: "at", label: dialog.t("kindAt")}]
                    delegate: AbstractButton {
                        id: kindButton
                        required property var modelData
                        readonly property bool selected: dialog.kind === modelData.key
                        objectName: "createTaskKind_" + modelData.key
                        width: kinds.width / 3
                        height: kinds.height
                        text: modelData.label
                        focusPolicy: Qt.TabFocus
                        hoverEnabled: true
                        Accessible.role: Accessible.RadioButton
                        Accessible.name: text
                        Accessible.checkable: true
                        Accessible.checked: selected
                        onClicked: dialog.kind = modelData.key
                        background: Rectangle {
                            radius: 6
                            color: kindButton.selected ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
                                 : kindButton.hovered ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.05) : "transparent"
                            border.width: kindButton.visualFocus ? 1.5 : 0
                            border.color: Theme.primary
                        }
                        contentItem: Text {
                            text: kindButton.text
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                            color: kindButton.selected ? Theme.primary : Theme.text
                            font.pixelSize: Theme.buttonFontSize
                            font.weight: kindButton.selected ? Font.DemiBold : Font.Normal
                        }
                    }
                }
            }
        }
        FieldLabel { visible: dialog.kind === "every"; text: dialog.t("fieldEvery") }
        FormTextField {
            id: everyField
            objectName: "createTaskEvery"
            visible: dialog.kind === "every"
            Layout.fillWidth: true
        }
        FieldLabel { visible: dialog.kind === "cron"; text: dialog.t("fieldCron") }
        FormTextField {
            id: cronField
            objectName: "createTaskCron"
            visible: dialog.kind === "cron"
            Layout.fillWidth: true
            placeholderText: dialog.t("hintCron")
        }
        FieldLabel { visible: dialog.kind === "at"; text: dialog.t("fieldAt") }
        FormTextField {
            id: atField
            objectName: "createTaskAt"
            visible: dialog.kind === "at"
            Layout.fillWidth: true
            placeholderText: dialog.t("hintAt")
        }
        FieldLabel { visible: dialog.kind !== "every"; text: dialog.t("fieldTimeZone") }
        FormTextField {
            id: zoneField
            objectName: "createTaskTimeZone"
            visible: dialog.kind !== "every"
            Layout.fillWidth: true
            placeholderText: dialog.t("hintTimeZone")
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
        ErrorDetails {
            objectName: "createTaskErrorDetails"
            Layout.fillWidth: true
            visible: dialog.errorText.length > 0 && detail.length > 0
            detail: dialog.errorDetail
            label: dialog.t("errorDetails")
            hideLabel: dialog.t("errorHideDetails")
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
                onClicked: dialog.submitted(dialog.kind, nameField.text, everyField.text, cronField.text, zoneField.text, atField.text,
                                            messageField.text, descriptionField.text)
            }
        }
    }
}
