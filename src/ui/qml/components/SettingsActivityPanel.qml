import QtQuick
import QtQuick.Controls
import Veltrio
import Veltrio.Core

// The activity log: oldest line first, the newest at the bottom, as selectable monospaced text in
// a scrolling area at most 220 high that opens scrolled to its end. Failures read as sentences;
// the log as it was written is behind "Details" when it differs.
Rectangle {
    id: panel
    objectName: "activityPanel"
    property string text
    property string rawText
    property string detailsLabel: "Details"
    property string hideDetailsLabel: "Hide details"
    property bool hasLines: text !== ""
    color: Theme.sidebar
    radius: 10
    border.width: 1
    border.color: Theme.hairline
    implicitHeight: column.implicitHeight + 24

    Column {
        id: column
        x: 12; y: 12
        width: parent.width - 24
        spacing: 8
        Text {
            text: Strings.recentActivity
            color: Theme.text
            font.pixelSize: Theme.bodySize + 1
            font.weight: Font.DemiBold
        }
        Text {
            objectName: "activityEmpty"
            width: parent.width
            visible: !panel.hasLines
            horizontalAlignment: Text.AlignHCenter
            text: Strings.noActivity
            color: Theme.faintText
            font.pixelSize: Theme.bodySize
            topPadding: 8
            bottomPadding: 8
        }
        Flickable {
            id: flick
            objectName: "activityScroll"
            visible: panel.hasLines
            width: parent.width
            height: Math.min(220, log.implicitHeight)
            contentWidth: width
            contentHeight: log.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            function toEnd() { contentY = Math.max(0, contentHeight - height) }
            onContentHeightChanged: toEnd()
            onHeightChanged: toEnd()
            Component.onCompleted: toEnd()
            TextEdit {
                id: log
                objectName: "activityLog"
                width: flick.width - 10
                text: panel.text
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: Theme.text
                font.family: Qt.platform.os === "osx" ? "Menlo" : "monospace"
                font.pixelSize: 12
            }
        }
        ErrorDetails {
            objectName: "activityLogDetails"
            width: parent.width
            detail: panel.rawText !== panel.text ? panel.rawText : ""
            label: panel.detailsLabel
            hideLabel: panel.hideDetailsLabel
            tint: Theme.secondaryText
        }
    }
}
