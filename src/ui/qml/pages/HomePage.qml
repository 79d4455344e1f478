import QtQuick
import QtQuick.Window
import Veltrio
import Veltrio.Core
import "../components"

// The home page: the hub's situation with the one action that moves the user forward, and under
// the details toggle the setup progress, the activity summary and the detail cards.
Item {
    id: page
    objectName: "homePage"
    readonly property var vm: Screens.home
    // Pulses and flowing connectors only while the page can be seen.
    readonly property bool animate: visible && Window.window !== null && Window.window.visible

    HomePageScaffold {
        id: scaffold
        anchors.fill: parent
        title: page.vm ? page.vm.headline : ""
        subtitle: page.vm ? page.vm.description : ""

        // The action strip.
        Flow {
            objectName: "actionStrip"
            width: parent.width
            spacing: 10
            HomeButton {
                objectName: "primaryButton"
                maximumWidth: scaffold.contentWidth
                text: page.vm ? page.vm.primaryLabel : ""
                icon: page.vm ? page.vm.primaryIcon : ""
                style: "filled"
                enabled: page.vm !== null && page.vm.primaryEnabled
                onClicked: page.vm.activatePrimary()
            }
            HomeButton {
                objectName: "createAccountButton"
                visible: page.vm !== null && page.vm.offerCreateAccount
                maximumWidth: scaffold.contentWidth
                text: Strings.createAccount
                style: "tonal"
                enabled: page.vm !== null && page.vm.createAccountEnabled
                onClicked: page.vm.createAccount()
            }
            HomeButton {
                objectName: "howToUseButton"
                maximumWidth: scaffold.contentWidth
                text: Strings.howToUse
                style: "outlined"
                enabled: page.vm !== null && page.vm.navigationEnabled
                onClicked: page.vm.showGuide()
            }
            Item {
                width: badge.width
                height: 34
                HomeStatusPill {
                    id: badge
                    objectName: "situationBadge"
                    anchors.verticalCenter: parent.verticalCenter
                    height: 26
                    maximumWidth: scaffold.contentWidth
                    text: page.vm ? page.vm.badgeText : ""
                    tone: !page.vm ? Theme.faintText
                        : page.vm.badgeTone === "success" ? Theme.success
                        : page.vm.badgeTone === "warning" ? Theme.warning : Theme.faintText
                }
            }
        }

        // The newest command failed: what went wrong, in words, with its own text behind "Details".
        HomeErrorCard {
            objectName: "commandError"
            width: parent.width
            visible: page.vm !== null && page.vm.commandError !== ""
            title: page.vm ? page.vm.texts.commandFailedTitle : ""
            text: page.vm ? page.vm.commandError : ""
            detail: page.vm ? page.vm.commandErrorDetail : ""
            detailsLabel: page.vm ? page.vm.texts.errorDetails : ""
            hideDetailsLabel: page.vm ? page.vm.texts.errorHideDetails : ""
        }

        HomeButton {
            objectName: "detailsToggle"
            style: "text"
            icon: page.vm && page.vm.detailsShown ? "chevronUp" : "chevronDown"
            text: page.vm ? page.vm.detailsToggleLabel : ""
            tint: Theme.secondaryText
            onClicked: page.vm.toggleDetails()
        }

        // The details, cross-fading over 160 ms as they show and hide.
        Column {
            id: details
            objectName: "details"
            width: parent.width
            spacing: 14
            readonly property bool shown: page.vm !== null && page.vm.detailsShown
            visible: opacity > 0
            opacity: shown ? 1 : 0
            height: shown ? implicitHeight : 0
            Behavior on opacity { NumberAnimation { duration: 160 } }

            HomeSetupProgressCard {
                width: parent.width
                steps: page.vm ? page.vm.steps : null
                doneSteps: page.vm ? page.vm.doneSteps : 0
                totalSteps: page.vm ? page.vm.totalSteps : 4
                animate: page.animate && details.shown
            }

            HomeActivitySummaryCard {
                width: parent.width
                visible: page.vm !== null && page.vm.activityVisible
                vm: page.vm
            }

            HomeCardGrid {
                id: grid
                width: parent.width
                HomeDetailCard {
                    objectName: "workspaceCard"
                    width: grid.cardWidth
                    icon: "folder"
                    title: Strings.workspaceTitle
                    text: page.vm ? page.vm.workspaceDescription : Strings.sessionWorkspaceNotSelected
                    buttonText: Strings.openWorkspaceSettings
                    buttonName: "openWorkspaceButton"
                    buttonEnabled: page.vm !== null && page.vm.navigationEnabled
                    onActivated: page.vm.openWorkspaceSettings()
                }
                HomeDetailCard {
                    objectName: "webChatCard"
                    width: grid.cardWidth
                    icon: "globe"
                    title: Strings.webChat
                    text: Strings.webChatDescription
                    buttonText: Strings.openWebChat
                    buttonName: "openWebButton"
                    buttonEnabled: page.vm !== null && page.vm.openWebEnabled
                    onActivated: page.vm.openWeb()
                }
                HomeDetailCard {
                    objectName: "mobileCard"
                    width: grid.cardWidth
                    icon: "phone"
                    title: Strings.mobileAndTablet
                    text: Strings.mobileAndTabletDescription
                    buttonText: Strings.viewGuide
                    buttonName: "viewGuideButton"
                    buttonEnabled: page.vm !== null && page.vm.navigationEnabled
                    onActivated: page.vm.showGuide()
                }
            }
        }
    }
}
