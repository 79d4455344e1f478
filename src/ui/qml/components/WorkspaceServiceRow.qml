import QtQuick
import QtQuick.Layouts
import Veltrio

// One language service: a green check while running (an amber empty circle otherwise), its name
// and status line (a failure in words, its own text behind "Details"), Start or Stop, and restart.
Item {
    id: row
    required property string serverId
    required property string displayName
    required property string subtitle
    required property bool running
    required property string actionText
    required property bool canAct
    required property bool canRestart
    required property string errorDetail
    property string restartTooltip
    property string detailsLabel: "Details"
    property string hideDetailsLabel: "Hide details"
    signal actClicked(string serverId)
    signal restartClicked(string serverId)

    objectName: "serviceRow_" + serverId
    Layout.fillWidth: true
    implicitHeight: layout.implicitHeight + 18

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.hairline
    }
    RowLayout {
        id: layout
        y: 9
        width: row.width
        spacing: 10
        TaskIcon {
            objectName: "serviceIcon"
            width: 18; height: 18
            name: row.running ? "checkCircle" : "circle"
            color: row.running ? Theme.success : Theme.warning
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 60
            spacing: 2
            Text {
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: row.displayName
                color: Theme.text
                font.pixelSize: Theme.bodySize
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "serviceSubtitle"
                Layout.fillWidth: true
                text: row.subtitle
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.secondaryText
                font.pixelSize: Theme.smallSize
            }
            ErrorDetails {
                objectName: "serviceErrorDetails"
                Layout.fillWidth: true
                detail: row.errorDetail
                label: row.detailsLabel
                hideLabel: row.hideDetailsLabel
            }
        }
        TaskButton {
            objectName: "serviceAction"
            kind: "outlined"
            compact: true
            accent: row.running ? Theme.error : Theme.primary
            text: row.actionText
            enabled: row.canAct
            onClicked: row.actClicked(row.serverId)
        }
        TaskIconButton {
            objectName: "serviceRestart"
            iconName: "refresh"
            tooltip: row.restartTooltip
            enabled: row.canRestart
            onClicked: row.restartClicked(row.serverId)
        }
    }
}
