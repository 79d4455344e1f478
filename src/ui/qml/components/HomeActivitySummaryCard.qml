import QtQuick
import Veltrio
import Veltrio.Core

// The activity summary on the home page: scheduled tasks, cron runs and background tasks as chips,
// and the number of child sessions.
HomeCard {
    id: card
    objectName: "activitySummaryCard"
    property var vm: null
    spacing: 12

    Row {
        width: parent.width
        spacing: 8
        HomeIcon { anchors.verticalCenter: parent.verticalCenter; name: "bell"; color: Theme.primary }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, parent.width - 26 - (childPill.visible ? childPill.width + 8 : 0))
            text: card.vm ? card.vm.texts.activityTitle : ""
            elide: Text.ElideRight
            color: Theme.text
            font.pixelSize: Theme.bodySize + 2
            font.weight: Font.DemiBold
        }
        HomeStatusPill {
            id: childPill
            anchors.verticalCenter: parent.verticalCenter
            visible: card.vm !== null && card.vm.activityChildCount > 0
            text: card.vm ? card.vm.activityChildCount + card.vm.texts.childSuffix : ""
        }
    }
    Flow {
        width: parent.width
        spacing: 8
        visible: card.vm !== null && card.vm.activityChips.count > 0
        Repeater {
            model: card.vm ? card.vm.activityChips : null
            Rectangle {
                required property var model
                width: Math.min(Math.max(chipTitle.implicitWidth, chipCaption.implicitWidth) + 20, card.width - 2 * card.padding)
                height: chip.implicitHeight + 12
                radius: 8
                color: Theme.sidebar
                border.width: 1
                border.color: Theme.hairline
                Column {
                    id: chip
                    x: 10; y: 6
                    width: parent.width - 20
                    Text {
                        id: chipTitle
                        width: parent.width
                        text: model.title
                        elide: Text.ElideRight
                        color: Theme.text
                        font.pixelSize: Theme.smallSize + 1
                        font.weight: Font.Medium
                    }
                    Text {
                        id: chipCaption
                        width: parent.width
                        text: model.caption
                        elide: Text.ElideRight
                        color: Theme.faintText
                        font.pixelSize: Theme.smallSize
                    }
                }
            }
        }
    }
    Text {
        width: parent.width
        visible: card.vm !== null && card.vm.activityChips.count === 0
        text: card.vm ? card.vm.texts.activityEmpty : ""
        wrapMode: Text.WordWrap
        color: Theme.secondaryText
        font.pixelSize: Theme.bodySize
    }
}
