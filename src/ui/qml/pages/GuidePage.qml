import QtQuick
import Veltrio
import Veltrio.Core
import "../components"

// The guide: three numbered cards on using this machine from the web and from phones.
Item {
    id: page
    objectName: "guidePage"
    readonly property var vm: Screens.guide

    HomePageScaffold {
        anchors.fill: parent
        title: Strings.guideTitle
        subtitle: Strings.guideSubtitle

        HomeCardGrid {
            id: grid
            objectName: "guideGrid"
            width: parent.width
            minCardWidth: page.vm ? page.vm.minCardWidth : 360
            Repeater {
                model: page.vm ? page.vm.cards : null
                GuideCard {
                    required property int index
                    required property var model
                    objectName: "guideCard" + model.number
                    width: grid.cardWidth
                    number: model.number
                    icon: model.icon
                    title: model.title
                    description: model.description
                    ready: model.ready
                    stateText: model.stateText
                    buttonStyle: model.buttonStyle
                    buttonLabel: model.buttonLabel
                    buttonEnabled: model.buttonEnabled
                    onActivated: page.vm.activate(index)
                }
            }
        }
    }
}
