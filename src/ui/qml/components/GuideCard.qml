import QtQuick
import Veltrio
import Veltrio.Core

// One numbered card of the guide: its icon with the number, the title with a ready or waiting
// pill, the description, and at most one button.
HomeCard {
    id: card
    property int number: 1
    property string icon
    property string title
    property string description
    property bool ready: false
    property string stateText
    property string buttonStyle: "none"
    property string buttonLabel
    property bool buttonEnabled: false
    signal activated()
    spacing: 10

    Row {
        width: parent.width
        spacing: 12
        Rectangle {
            id: badge
            width: 40; height: 40
            radius: 10
            color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.09)
            HomeIcon { anchors.centerIn: parent; width: 20; height: 20; name: card.icon; color: Theme.primary }
            Rectangle {
                x: parent.width - 12; y: -6
                width: 18; height: 18
                radius: 9
                color: Theme.primary
                Text {
                    anchors.centerIn: parent
                    text: card.number
                    color: "white"
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                }
            }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - badge.width - 12
            spacing: 6
            Text {
                width: parent.width
                text: card.title
                wrapMode: Text.WordWrap
                color: Theme.text
                font.pixelSize: Theme.bodySize + 2
                font.weight: Font.DemiBold
            }
            HomeStatusPill {
                objectName: "guideState" + card.number
                text: card.stateText
                tone: card.ready ? Theme.success : Theme.warning
            }
        }
    }
    Text {
        width: parent.width
        text: card.description
        wrapMode: Text.WordWrap
        color: Theme.secondaryText
        font.pixelSize: Theme.bodySize
        lineHeight: 1.1
    }
    HomeButton {
        objectName: "guideButton" + card.number
        visible: card.buttonStyle !== "none"
        maximumWidth: parent.width
        text: card.buttonLabel
        style: card.buttonStyle === "none" ? "outlined" : card.buttonStyle
        enabled: card.buttonEnabled
        onClicked: card.activated()
    }
}
