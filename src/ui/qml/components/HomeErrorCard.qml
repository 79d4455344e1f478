import QtQuick
import Veltrio
import Veltrio.Core

// An error card: an error icon, a title and the error in words (selectable, small), with the
// error's own text behind a "Details" disclosure when there is one.
Rectangle {
    id: card
    property string title
    property string text
    property string detail
    property string detailsLabel: "Details"
    property string hideDetailsLabel: "Hide details"
    color: Theme.errorContainer
    radius: 10
    implicitHeight: column.implicitHeight + 24
    Row {
        x: 12; y: 12
        width: parent.width - 24
        spacing: 10
        HomeIcon { name: "error"; color: Theme.error }
        Column {
            id: column
            width: parent.width - 28
            spacing: 4
            Text {
                width: parent.width
                text: card.title
                wrapMode: Text.WordWrap
                color: Theme.error
                font.pixelSize: Theme.bodySize
                font.weight: Font.DemiBold
            }
            TextEdit {
                objectName: "errorText"
                width: parent.width
                text: card.text
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Theme.error
                font.pixelSize: Theme.smallSize
            }
            ErrorDetails {
                width: parent.width
                detail: card.detail
                label: card.detailsLabel
                hideLabel: card.hideDetailsLabel
            }
        }
    }
}
