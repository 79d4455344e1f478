import QtQuick
import Veltrio
import Veltrio.Core

// A service row of the diagnostics: a check or warning mark, the name with an online/offline pill,
// a line of detail (a failure in words, with its own text behind "Details") and the row's buttons.
Column {
    id: row
    property string title
    property bool online: false
    property string detail
    // The failure's own text behind the detail line; empty when the line says it all.
    property string more
    property string detailsLabel: "Details"
    property string hideDetailsLabel: "Hide details"
    default property alias buttons: buttonFlow.data
    spacing: 8

    Row {
        width: parent.width
        spacing: 8
        Item {
            width: 18; height: 18
            anchors.verticalCenter: parent.verticalCenter
            HomeIcon { anchors.fill: parent; visible: row.online; name: "checkCircle"; color: Theme.success }
            WarningTriangle { anchors.fill: parent; visible: !row.online }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, row.width - 26 - pill.width - 16)
            text: row.title
            elide: Text.ElideRight
            color: Theme.text
            font.pixelSize: Theme.bodySize + 1
            font.weight: Font.DemiBold
        }
        HomeStatusPill {
            id: pill
            objectName: row.objectName + "Pill"
            anchors.verticalCenter: parent.verticalCenter
            text: row.online ? Strings.online : Strings.offline
            tone: row.online ? Theme.success : Theme.warning
        }
    }
    Text {
        objectName: row.objectName + "Detail"
        width: parent.width
        text: row.detail
        wrapMode: Text.WordWrap
        color: Theme.secondaryText
        font.pixelSize: Theme.smallSize + 1
    }
    ErrorDetails {
        objectName: row.objectName + "Details"
        width: parent.width
        detail: row.more
        label: row.detailsLabel
        hideLabel: row.hideDetailsLabel
        tint: Theme.secondaryText
    }
    Flow {
        id: buttonFlow
        width: parent.width
        spacing: 8
    }
}
