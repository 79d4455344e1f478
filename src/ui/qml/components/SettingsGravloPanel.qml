import QtQuick
import QtQuick.Controls
import Veltrio
import Veltrio.Core

// The Gravlo settings panel: the model mode, the managed summary or the custom editor (cross-fading
// over 160 ms), the gateway's status lines, Refresh and the note on secrets.
Column {
    id: panel
    objectName: "gravloPanel"
    property var vm: null
    readonly property string loadState: vm ? vm.panelState : "idle"
    readonly property bool saving: vm !== null && vm.saving
    spacing: 12

    Spinner {
        objectName: "gravloLoading"
        visible: panel.loadState === "loading" || panel.loadState === "idle"
        anchors.horizontalCenter: parent.horizontalCenter
    }
    HomeErrorCard {
        objectName: "gravloLoadError"
        visible: panel.loadState === "failed"
        width: parent.width
        title: Strings.gravloSettingsLoadFailed
        text: panel.vm ? panel.vm.loadError : ""
        detail: panel.vm ? panel.vm.loadErrorDetail : ""
        detailsLabel: panel.vm ? panel.vm.texts.errorDetails : ""
        hideDetailsLabel: panel.vm ? panel.vm.texts.errorHideDetails : ""
    }

    Column {
        id: loaded
        visible: panel.loadState === "loaded"
        width: parent.width
        spacing: 12

        Text {
            text: Strings.modelMode
            color: Theme.text
            font.pixelSize: Theme.bodySize + 1
            font.weight: Font.DemiBold
        }
        SettingsSegmented {
            objectName: "modelModeSegments"
            width: Math.min(parent.width, 420)
            enabled: !panel.saving
            current: panel.vm ? panel.vm.shownMode : "managed"
            segments: [{key: "managed", label: Strings.managedModelMode, icon: "sparkle"},
                       {key: "custom", label: Strings.customModelMode, icon: "key"}]
            onChosen: key => panel.vm.chooseMode(key)
        }

        // The two editors share one place and cross-fade.
        Item {
            width: parent.width
            height: panel.vm && panel.vm.shownMode === "custom" ? custom.implicitHeight : managed.implicitHeight
            Column {
                id: managed
                objectName: "managedSummary"
                width: parent.width
                spacing: 10
                opacity: panel.vm && panel.vm.shownMode === "managed" ? 1 : 0
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: 160 } }
                Text {
                    width: parent.width
                    text: Strings.managedModelDescription
                    wrapMode: Text.WordWrap
                    color: Theme.secondaryText
                    font.pixelSize: Theme.bodySize
                }
                SettingsInfoRow { width: parent.width; label: Strings.textModel; value: panel.vm ? panel.vm.managedTextModel : "" }
                SettingsInfoRow { width: parent.width; label: Strings.visionModel; value: panel.vm ? panel.vm.managedVisionModel : "" }
                HomeButton {
                    objectName: "applyManagedButton"
                    maximumWidth: parent.width
                    style: "tonal"
                    icon: "sparkle"
                    text: Strings.applyManagedDefaults
                    busy: panel.saving
                    enabled: panel.vm !== null && panel.vm.applyManagedEnabled
                    onClicked: panel.vm.applyManagedDefaults()
                }
            }
            Column {
                id: custom
                objectName: "customEditor"
                width: parent.width
                spacing: 10
                opacity: panel.vm && panel.vm.shownMode === "custom" ? 1 : 0
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: 160 } }
                Text {
                    width: parent.width
                    text: Strings.customModelDescription
                    wrapMode: Text.WordWrap
                    color: Theme.secondaryText
                    font.pixelSize: Theme.bodySize
                }
                Text {
                    text: Strings.defaultModel
                    color: Theme.secondaryText
                    font.pixelSize: Theme.smallSize
                }
                ComboBox {
                    id: picker
                    objectName: "defaultModelPicker"
                    width: Math.min(parent.width, 420)
                    enabled: !panel.saving
                    model: panel.vm ? panel.vm.modelOptions : null
                    textRole: "name"
                    currentIndex: panel.vm ? panel.vm.shownModelIndex : -1
                    displayText: currentIndex < 0 ? "" : currentText
                    leftPadding: 12
                    font.pixelSize: Theme.bodySize
                    onActivated: index => panel.vm.chooseModel(textAt(index))
                    background: Rectangle {
                        implicitHeight: 34
                        radius: 8
                        color: Theme.card
                        border.width: 1
                        border.color: picker.activeFocus ? Theme.primary : Theme.hairline
                    }
                    // A pick replaces the binding; the model's index comes back after every change.
                    Connections {
                        target: panel.vm
                        function onPanelChanged() { picker.currentIndex = panel.vm.shownModelIndex }
                    }
                }
                Flow {
                    width: parent.width
                    spacing: 10
                    HomeButton {
                        objectName: "saveModelButton"
                        maximumWidth: parent.width
                        style: "tonal"
                        text: Strings.save
                        busy: panel.saving
                        busyHidesText: true
                        enabled: panel.vm !== null && panel.vm.saveEnabled
                        onClicked: panel.vm.saveModel()
                    }
                    HomeButton {
                        objectName: "useCustomButton"
                        maximumWidth: parent.width
                        style: "outlined"
                        text: Strings.useCustomModels
                        enabled: panel.vm !== null && panel.vm.useCustomEnabled
                        onClicked: panel.vm.useCustomModels()
                    }
                }
            }
        }

        Text {
            objectName: "gravloActionError"
            width: parent.width
            visible: text !== ""
            text: panel.vm ? panel.vm.actionError : ""
            wrapMode: Text.WordWrap
            color: Theme.error
            font.pixelSize: Theme.smallSize
        }
        ErrorDetails {
            objectName: "gravloActionErrorDetails"
            width: parent.width
            detail: panel.vm ? panel.vm.actionErrorDetail : ""
            label: panel.vm ? panel.vm.texts.errorDetails : ""
            hideLabel: panel.vm ? panel.vm.texts.errorHideDetails : ""
        }

        Rectangle { width: parent.width; height: 1; color: Theme.hairline }
        SettingsInfoRow { objectName: "gatewayRow"; width: parent.width; label: Strings.gateway; value: panel.vm ? panel.vm.gatewayLine : "" }
        SettingsInfoRow { width: parent.width; label: Strings.providers; value: panel.vm ? panel.vm.providersLine : "" }
        SettingsInfoRow { width: parent.width; label: Strings.workspace; value: panel.vm ? panel.vm.workspaceLine : "" }
        SettingsInfoRow { width: parent.width; label: Strings.defaultAgent; value: panel.vm ? panel.vm.defaultAgentLine : "" }
        HomeButton {
            objectName: "gravloRefreshButton"
            style: "outlined"
            text: Strings.refresh
            enabled: !panel.saving
            onClicked: panel.vm.reload()
        }
        Text {
            width: parent.width
            text: Strings.secretSafetyNote
            wrapMode: Text.WordWrap
            color: Theme.faintText
            font.pixelSize: Theme.smallSize
        }
    }
}
