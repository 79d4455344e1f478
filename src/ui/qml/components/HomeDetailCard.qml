import QtQuick
import Veltrio
import Veltrio.Core

// A detail card of the home page: an icon, a title, a line of text and one button, which is always
// shown and disabled without an action.
HomeCard {
    id: card
    property string icon
    property string title
    property string text
    property string buttonText
    property string buttonStyle: "outlined"
    property bool buttonEnabled: true
    property string buttonName
    signal activated()
    spacing: 10

    Row {
        width: parent.width
        spacing: 10
        Rectangle {
            width: 32; height: 32
            radius: 8
            color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.09)
            HomeIcon { anchors.centerIn: parent; width: 18; height: 18; name: card.icon; color: Theme.primary }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 42
            text: card.title
            wrapMode: Text.WordWrap
            color: Theme.text
            font.pixelSize: Theme.bodySize + 2
            font.weight: Font.DemiBold
        }
    }
    Text {
        width: parent.width
        text: card.text
        wrapMode: Text.WordWrap
        color: Theme.secondaryText
        font.pixelSize: Theme.bodySize
        lineHeight: 1.1
    }
    HomeButton {
        objectName: card.buttonName
        maximumWidth: parent.width
        text: card.buttonText
        style: card.buttonStyle
        enabled: card.buttonEnabled
        onClicked: card.activated()
    }
}
