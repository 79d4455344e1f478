import QtQuick
import QtQuick.Controls
import Veltrio

// The detail behind an error sentence, on demand: a "Details" button (Tab reaches it, Space or
// Return presses it, a screen reader names it) that opens the error's own message as selectable
// text below it. Nothing shows without a detail; a new detail starts closed.
Column {
    id: root
    // The error's detail; empty hides the whole disclosure.
    property string detail
    // "Details" / "Hide details" in the shown language (the page's texts: errorDetails, errorHideDetails).
    property string label: "Details"
    property string hideLabel: "Hide details"
    property color tint: Theme.error
    property alias expanded: toggle.checked
    visible: detail.length > 0
    spacing: 4
    onDetailChanged: toggle.checked = false

    AbstractButton {
        id: toggle
        objectName: "errorDetailsToggle"
        checkable: true
        focusPolicy: Qt.StrongFocus
        hoverEnabled: true
        padding: 2
        leftPadding: 4
        rightPadding: 6
        text: checked ? root.hideLabel : root.label
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.checkable: true
        Accessible.checked: checked
        Keys.onReturnPressed: toggle.toggle()
        Keys.onEnterPressed: toggle.toggle()
        background: Rectangle {
            radius: 6
            color: toggle.hovered ? Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.08) : "transparent"
            border.width: toggle.visualFocus ? 1 : 0
            border.color: Theme.primary
        }
        contentItem: Row {
            spacing: 4
            HomeIcon {
                anchors.verticalCenter: parent.verticalCenter
                width: 12; height: 12
                name: toggle.checked ? "chevronUp" : "chevronDown"
                color: root.tint
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: toggle.text
                color: root.tint
                font.pixelSize: Theme.smallSize
                font.weight: Font.Medium
            }
        }
    }

    TextEdit {
        objectName: "errorDetailText"
        visible: toggle.checked
        width: root.width
        text: root.detail
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        color: Theme.secondaryText
        font.family: Qt.platform.os === "osx" ? "Menlo" : "monospace"
        font.pixelSize: 12
    }
}
